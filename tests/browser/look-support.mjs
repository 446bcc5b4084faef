// Shared by the look, layout, static-file and worker tests. Nothing the page asks for on
// start-up may fail.

// Opens the page and waits until it and everything it loads on start-up are in.
export async function openHome(page, url) {
  await page.goto(url);
  await page.waitForFunction(() => document.readyState === 'complete');
}
