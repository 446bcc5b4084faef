// Looks for a secret anywhere a user or a script could read it off the page.
import assert from 'node:assert/strict';

// Fails when `secret` shows in the text, any attribute or any field value of the document
// (open overlays are part of it).
export async function noSecretInDom(page, secret) {
  assert.ok(secret && secret.length >= 4, 'noSecretInDom needs a secret of 4 characters or more');
  const found = await page.evaluate((s) => {
    const hits = [];
    if (document.documentElement.textContent.includes(s)) hits.push('text');
    for (const el of document.querySelectorAll('*')) {
      for (const a of el.attributes) {
        if (a.value.includes(s)) hits.push(`${el.tagName.toLowerCase()}[${a.name}]`);
      }
      if ('value' in el && typeof el.value === 'string' && el.value.includes(s)) {
        hits.push(`${el.tagName.toLowerCase()}#${el.id}.value`);
      }
    }
    return hits;
  }, secret);
  assert.deepEqual(found, [], 'the secret shows in the page');
}
