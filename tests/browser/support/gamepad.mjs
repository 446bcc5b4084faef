// Game controllers for browser tests. An init script makes navigator.getGamepads() return the
// page's window.__pads (counting the reads in window.__padReads); pads are plain objects in the
// standard mapping (17 buttons {pressed, touched, value}, 4 axes). Connecting pushes a pad and
// fires a plain "gamepadconnected" event, as the page must never need the event's own pad.
// Time goes through page.clock, which also fakes requestAnimationFrame.

export const BUTTON = { A: 0, B: 1, LB: 4, RB: 5, START: 9, UP: 12, DOWN: 13, LEFT: 14, RIGHT: 15 };

function padsInit(initial) {
  const makePad = (index) => ({
    id: `Moxel test pad ${index}`,
    index,
    connected: true,
    mapping: 'standard',
    timestamp: 0,
    buttons: Array.from({ length: 17 }, () => ({ pressed: false, touched: false, value: 0 })),
    axes: [0, 0, 0, 0],
  });
  window.__makePad = makePad;
  window.__pads = initial.map((present, i) => (present ? makePad(i) : null));
  window.__padReads = 0;
  Object.defineProperty(Navigator.prototype, 'getGamepads', {
    configurable: true,
    value() {
      window.__padReads++;
      return window.__pads.slice();
    },
  });
}

// Installs the stub before the page's scripts run. initial: one entry per slot, true for a pad
// present at load, false for an empty (null) slot; [] starts with no controller.
export async function installGamepads(page, initial = []) {
  await page.addInitScript(padsInit, initial);
}

// Connects a pad in the first free slot (or a new one) and fires "gamepadconnected"; returns its
// index.
export async function connectPad(page) {
  return page.evaluate(() => {
    let i = window.__pads.indexOf(null);
    if (i < 0) i = window.__pads.length;
    window.__pads[i] = window.__makePad(i);
    window.dispatchEvent(new Event('gamepadconnected'));
    return i;
  });
}

export async function disconnectPad(page, index = 0) {
  await page.evaluate((i) => {
    const pad = window.__pads[i];
    if (pad) pad.connected = false;
    window.__pads[i] = null;
    window.dispatchEvent(new Event('gamepaddisconnected'));
  }, index);
}

function setButton(page, button, pressed, index) {
  return page.evaluate(([b, on, i]) => {
    window.__pads[i].buttons[b] = { pressed: on, touched: on, value: on ? 1 : 0 };
  }, [button, pressed, index]);
}

export function press(page, button, index = 0) {
  return setButton(page, button, true, index);
}

export function release(page, button, index = 0) {
  return setButton(page, button, false, index);
}

export async function setAxes(page, axes, index = 0) {
  await page.evaluate(([a, i]) => {
    window.__pads[i].axes = [...a, 0, 0, 0, 0].slice(0, 4);
  }, [axes, index]);
}

// Pauses the page's clock a little ahead of its present time; from then on only runFor moves it.
export async function pauseClock(page) {
  const now = await page.evaluate(() => Date.now());
  await page.clock.pauseAt(now + 100);
}

// One display frame of the fake clock (it runs animation frames every 16 ms).
export const FRAME_MS = 16;

// Presses and releases a button, letting a frame see each state.
export async function tap(page, button, index = 0) {
  await press(page, button, index);
  await page.clock.runFor(FRAME_MS);
  await release(page, button, index);
  await page.clock.runFor(FRAME_MS);
}
