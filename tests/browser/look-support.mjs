// Shared by the look, layout, static-file and worker tests.

// Start-up calls two endpoints whose server side comes with later screens (the library folder
// language and the wishlist counters); until then the server answers 404 and the browser logs it.
// Nothing else may fail.
export const UNSERVED_ENDPOINTS = /status of 404 \(Not Found\) http:\/\/127\.0\.0\.1:\d+\/api\/(wishlist\/stats|pastas\/idioma|fontes)$/;

// Opens the page and waits until it and everything it loads on start-up are in.
export async function openHome(page, url) {
  await page.goto(url);
  await page.waitForFunction(() => document.readyState === 'complete');
}
