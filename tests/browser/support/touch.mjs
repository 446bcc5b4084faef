// Touch input for the browser tests, sent through the DevTools protocol (Input.dispatchTouchEvent)
// so the page gets the browser's own touch and pointer events, hit testing and scrolling, as on a
// phone. One finger or two. Time between moves is the page's fake clock (page.clock), advanced by
// `stepMs` after each move when asked, so speeds and durations are exact.
//
// touchscreen(page) → {down, move, up, stroke, swipe, pinch, tap, doubleTap}
//   points are {x, y} in CSS pixels of the viewport.
//   stroke(from, {dx, dy}, {steps = 10, stepMs = 0, lift = true}): one finger down at `from`, moved
//     in `steps` equal moves to from + (dx, dy), lifted unless lift is false (then up() ends it).
//   swipe, pull, drag and flick are strokes: a flick is a stroke with stepMs set.
//   pinch(center, from, to, {steps}): two fingers on a horizontal line through `center`, `from` px
//     apart, moved until they are `to` px apart, then lifted.
//   tap(point) and doubleTap(point): presses without movement, at the same clock time unless the
//     clock is advanced between them.

export async function touchscreen(page) {
  const cdp = await page.context().newCDPSession(page);
  let fingers = [];
  const send = (type, points) => cdp.send('Input.dispatchTouchEvent', {
    type,
    touchPoints: points.map((p, i) => ({ x: p.x, y: p.y, id: i, radiusX: 1, radiusY: 1, force: 1 })),
  });
  const advance = async (ms) => {
    if (ms > 0) await page.clock.runFor(ms);
  };

  const api = {
    async down(...points) {
      fingers = points;
      await send('touchStart', fingers);
    },
    async move(...points) {
      fingers = points;
      await send('touchMove', fingers);
    },
    async up() {
      fingers = [];
      await send('touchEnd', []);
    },
    async stroke(from, { dx = 0, dy = 0 }, { steps = 10, stepMs = 0, lift = true } = {}) {
      await api.down(from);
      for (let i = 1; i <= steps; i++) {
        await api.move({ x: from.x + (dx * i) / steps, y: from.y + (dy * i) / steps });
        await advance(stepMs);
      }
      if (lift) await api.up();
    },
    async pinch(center, from, to, { steps = 10 } = {}) {
      const at = (d) => [{ x: center.x - d / 2, y: center.y }, { x: center.x + d / 2, y: center.y }];
      await api.down(...at(from));
      for (let i = 1; i <= steps; i++) await api.move(...at(from + ((to - from) * i) / steps));
      await api.up();
    },
    async tap(point) {
      await api.down(point);
      await api.up();
    },
    async doubleTap(point) {
      await api.tap(point);
      await api.tap(point);
    },
  };
  api.swipe = api.stroke;
  api.pull = (from, dy, options) => api.stroke(from, { dy }, options);
  api.drag = api.stroke;
  api.flick = (from, delta, ms, steps = 6) => api.stroke(from, delta, { steps, stepMs: ms / steps });
  return api;
}

// The centre of an element in viewport pixels, optionally moved by (dx, dy).
export async function centerOf(locator, dx = 0, dy = 0) {
  const box = await locator.boundingBox();
  if (!box) throw new Error('centerOf: the element is not displayed');
  return { x: box.x + box.width / 2 + dx, y: box.y + box.height / 2 + dy };
}

// Stops the page's fake clock where it stands (page.clock.install() must have run before the page
// loaded); timers then fire only as the test advances it with page.clock.runFor.
export async function holdClock(page) {
  // The page's time runs on between reading it and pausing: a moment already passed is read again.
  for (let tries = 1; ; tries++) {
    const now = await page.evaluate(() => Date.now());
    try {
      await page.clock.pauseAt(now + 1);
      return;
    } catch (err) {
      if (!/to the past/.test(err.message) || tries === 20) throw err;
    }
  }
}
