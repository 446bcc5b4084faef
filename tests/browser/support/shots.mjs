// Documentation pictures taken by the browser walks: shot(page, screen, step) writes
// docs/screens/<screen>-<step>.png (a screen "en/downloads" writes into docs/screens/en/; an
// element's locator in place of the page takes that element alone) when MOXEL_SCREENSHOTS is set
// (screenshots.mjs sets it) and does nothing otherwise, so a walk run by CTest is unchanged. Call
// it only at a state the walk has already waited for; running transitions are brought to their
// end so the picture is the settled one.
import { mkdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const SCREENS_DIR = join(dirname(fileURLToPath(import.meta.url)), '..', '..', '..', 'docs', 'screens');

export async function shot(page, screen, step) {
  if (!process.env.MOXEL_SCREENSHOTS) return;
  const path = join(SCREENS_DIR, `${screen}-${step}.png`);
  mkdirSync(dirname(path), { recursive: true });
  await page.screenshot({ path, animations: 'disabled' });
}
