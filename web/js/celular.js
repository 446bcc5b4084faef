// The phone apps embed this page and offer a native bridge: either a `MoxelApp` object with
// `openLauncher`, or a WebKit script message handler named "moxel". With one, the page hides what
// only makes sense on the machine that runs the server (opening folders, the library folder fields,
// saving a file) and offers the way back to the app's start screen. The page calls the host only
// from the user's own click or key; the desktop window offers no bridge.

function moxelBridge() {
  const app = window.MoxelApp;
  if (app && typeof app.openLauncher === 'function') {
    return {openLauncher: () => app.openLauncher()};
  }
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.moxel;
  if (handler && typeof handler.postMessage === 'function') {
    return {openLauncher: () => handler.postMessage('openLauncher')};
  }
  return null;
}

function moxelAppBridge() {
  const bridge = moxelBridge();
  if (!bridge) return;
  document.documentElement.classList.add('in-app');

  const trocar = $id('more-switch-server');
  trocar.hidden = false;
  trocar.addEventListener('click', () => bridge.openLauncher());

  const chip = $id('server-chip');
  chip.setAttribute('role', 'button');
  chip.setAttribute('tabindex', '0');
  chip.title = 'Trocar entre este aparelho e um servidor';
  chip.addEventListener('click', () => bridge.openLauncher());
  chip.addEventListener('keydown', (ev) => {
    if ((ev.key !== 'Enter' && ev.key !== ' ') || ev.repeat) return;
    ev.preventDefault();
    bridge.openLauncher();
  });
}

moxelAppBridge();

// Start-up runs last, once every script has loaded.
init();
