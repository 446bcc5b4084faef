// The translator on the real page: the English page at start, the Portuguese page left alone,
// the switch back to Portuguese, the walk and the watchers over a table of marked elements, the
// browser's message boxes, and the dictionary's values left as they are.
import assert from 'node:assert/strict';

import {openApp} from './shell-support.mjs';
import {pageTest, useBrowser} from './support/browser.mjs';
import {useServer} from './support/server.mjs';

useBrowser();
const server = useServer();
const EN = {locale: 'en-US'};

// Before the page's scripts: the test seam for missing texts, and a record of every watcher
// created with the script that created it.
async function watchPage(page) {
  await page.addInitScript(() => {
    window.MOXEL_I18N_FALTAS = new Set();
    window.__observers = [];
    const Original = window.MutationObserver;
    window.MutationObserver = class extends Original {
      constructor(fn) {
        super(fn);
        window.__observers.push(String(new Error().stack));
      }
    };
  });
}

pageTest('an English device sees the page in English; names and the language choice stay', EN,
    async ({page}) => {
      await watchPage(page);
      await openApp(page, server.url);
      const seen = await page.evaluate(() => ({
        lang: document.documentElement.lang,
        nav: [...document.querySelectorAll('.nav-label, .sidebar a, nav button')]
            .map((e) => e.textContent.trim()).filter(Boolean).join('|'),
        placeholder: document.getElementById('url-input').placeholder,
        summary: document.getElementById('dl-summary')?.textContent,
        options: [...document.querySelectorAll('#st-idioma option')].map((o) => o.textContent),
        select: document.getElementById('st-idioma').value,
        observers: window.__observers.filter((s) => s.includes('i18n.js')).length,
      }));
      assert.equal(seen.lang, 'en');
      assert.match(seen.nav, /Library/);
      assert.doesNotMatch(seen.nav, /Biblioteca|Configurações/);
      assert.equal(seen.placeholder, 'Paste a link or magnet');
      assert.equal(seen.summary, 'Nothing downloading right now.');
      assert.deepEqual(seen.options, ['Português', 'English']);
      assert.equal(seen.select, 'en');
      assert.equal(seen.observers, 2);

      // Settings -> Language -> "Português" stores the choice and reloads in Portuguese, where
      // no walk or watcher starts.
      await Promise.all([
        page.waitForEvent('load'),
        page.evaluate(() => {
          const sel = document.getElementById('st-idioma');
          sel.value = 'pt';
          sel.dispatchEvent(new Event('change'));
        }),
      ]);
      await page.waitForFunction(() => typeof downloadsLoaded !== 'undefined' && downloadsLoaded);
      const after = await page.evaluate(() => ({
        stored: localStorage.getItem('moxel_lang'),
        lang: document.documentElement.lang,
        placeholder: document.getElementById('url-input').placeholder,
        observers: window.__observers.filter((s) => s.includes('i18n.js')).length,
        t: t('Filmes'),
      }));
      assert.deepEqual(after, {
        stored: 'pt', lang: 'pt-BR', placeholder: 'Cole um link ou magnet', observers: 0, t: 'Filmes',
      });
      // The reloaded page's start-up requests may still be passing through the stand-in routes.
      await page.unrouteAll({behavior: 'ignoreErrors'});
    });

pageTest('the walk and the watchers: marks, kept elements, later nodes, texts and titles', EN,
    async ({page}) => {
      await watchPage(page);
      await openApp(page, server.url);
      await page.evaluate(() => {
        const box = document.createElement('div');
        box.id = 'i18n-box';
        box.innerHTML =
            '<div class="mono" id="w-mono" title="Filtrar por nome">Filmes</div>' +
            '<div data-no-i18n id="w-no" title="Filmes">Filmes <span id="w-no-in" title="Jogos">Jogos</span></div>' +
            '<span class="mono" data-i18n id="w-mark">Filmes</span>' +
            '<code id="w-code">Filmes</code><pre id="w-pre">Filmes</pre><textarea id="w-area">Filmes</textarea>' +
            '<p id="w-lit">Remover Filmes?</p>' +
            '<p id="w-two">Filmes\nalgo que não existe</p>' +
            '<p id="w-unknown">outra coisa que não existe</p>' +
            '<img id="w-img" alt="Jogos" src="data:,">';
        document.body.appendChild(box);
      });
      const read = () => page.evaluate(() => {
        const $ = (id) => document.getElementById(id);
        return {
          mono: [$('w-mono').textContent, $('w-mono').title],
          no: [$('w-no').title, $('w-no').textContent, $('w-no-in').title],
          mark: $('w-mark').textContent,
          kept: [$('w-code').textContent, $('w-pre').textContent, $('w-area').value],
          lit: $('w-lit').textContent,
          two: $('w-two').textContent,
          alt: $('w-img').alt,
        };
      });
      await page.waitForFunction(() => document.getElementById('w-mark').textContent === 'Movies');
      assert.deepEqual(await read(), {
        mono: ['Filmes', 'Filter by name'],
        no: ['Filmes', 'Filmes Jogos', 'Jogos'],
        mark: 'Movies',
        kept: ['Filmes', 'Filmes', 'Filmes'],
        lit: 'Remove Filmes?',
        two: 'Movies\nalgo que não existe',
        alt: 'Games',
      });

      // Later changes: a new node, a changed text node and a changed title translate; the
      // kept elements stay as written.
      await page.evaluate(() => {
        const $ = (id) => document.getElementById(id);
        $('w-mono').firstChild.nodeValue = 'Jogos';
        $('w-no-in').firstChild.nodeValue = 'Filmes';
        $('w-no').setAttribute('title', 'Jogos');
        const p = document.createElement('p');
        p.id = 'w-new';
        p.textContent = 'Baixando';
        $('i18n-box').appendChild(p);
        $('w-lit').firstChild.nodeValue = 'Pausado';
        $('w-lit').setAttribute('title', 'Concluído');
        document.title = 'Biblioteca · Moxel Downloader';
      });
      await page.waitForFunction(() => document.title === 'Library · Moxel Downloader');
      assert.deepEqual(await page.evaluate(() => {
        const $ = (id) => document.getElementById(id);
        return [$('w-new').textContent, $('w-lit').textContent, $('w-lit').title,
          $('w-mono').textContent, $('w-no-in').textContent, $('w-no').title];
      }), ['Downloading', 'Paused', 'Finished', 'Jogos', 'Filmes', 'Jogos']);

      // The seam holds the missing text, and none of the page's own English writes.
      const faltas = await page.evaluate(() => [...MOXEL_I18N_FALTAS]);
      assert.ok(faltas.includes('outra coisa que não existe'), faltas.join('|'));
      for (const english of ['Movies', 'Games', 'Downloading', 'Paused', 'Filter by name']) {
        assert.ok(!faltas.includes(english), `${english} went through the translator again`);
      }
    });

pageTest('a name inside a message shows literally, markup and all', EN, async ({page}) => {
  await openApp(page, server.url);
  const hostile = '"><img src=x onerror=window.__pwned=1>.bin';
  const shown = await page.evaluate(async (name) => {
    showToast('Download concluído: ' + name, 'success');
    const p = document.createElement('p');
    p.textContent = 'Removido: ' + name;
    document.body.appendChild(p);
    await new Promise((r) => setTimeout(r, 0));
    return [document.querySelector('.toast-msg').textContent, p.textContent, window.__pwned];
  }, hostile);
  assert.deepEqual(shown, [`Download complete: ${hostile}`, `Removed: ${hostile}`, undefined]);
});

pageTest('alert, confirm and prompt show their message translated', EN, async ({page}) => {
  await openApp(page, server.url);
  const messages = [];
  page.on('dialog', async (d) => {
    messages.push(d.message());
    await d.accept();
  });
  await page.evaluate(() => {
    alert('Link copiado');
    confirm('Baixar a pasta inteira?');
    prompt('Nome da fonte', 'x');
    alert('algo sem tradução');
  });
  assert.deepEqual(messages, ['Link copied', 'Download the whole folder?', 'Source name', 'algo sem tradução']);
});

pageTest('in the page every value of the dictionary stays as it is', EN, async ({page}) => {
  await openApp(page, server.url);
  const moved = await page.evaluate(() => {
    const en = MOXEL_I18N.en;
    const out = [];
    for (const v of Object.values(en.exatos)) if (t(v) !== v) out.push(v);
    for (const [, v] of en.padroes) {
      const sample = v.replace(/\{(\d+)\}/g, (_, n) => 'Zq' + n);
      if (t(sample) !== sample) out.push(sample);
    }
    return out;
  });
  assert.deepEqual(moved, []);
});
