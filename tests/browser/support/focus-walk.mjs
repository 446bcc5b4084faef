// Keyboard walks over a screen or a dialog: Tab from the first control until the focus leaves the
// container (or, in a dialog, comes back to where it started). Each stop must be visible, carry an
// accessible name, show a focus ring and come after the previous one in reading order.
import assert from 'node:assert/strict';

// Reads the focused element in the page: where it is, its name, and whether it shows a ring.
function focusedInfo(within) {
  const el = document.activeElement;
  if (!el || el === document.body) return null;
  const root = document.querySelector(within);
  const inside = !!root && root.contains(el);
  const rect = el.getBoundingClientRect();
  const style = getComputedStyle(el);
  const labelled = (el.getAttribute('aria-labelledby') || '')
    .split(/\s+/).filter(Boolean)
    .map((id) => document.getElementById(id)?.textContent ?? '').join(' ').trim();
  const labels = el.labels ? Array.from(el.labels).map((l) => l.textContent).join(' ').trim() : '';
  const name = (el.getAttribute('aria-label') || labelled || labels || el.textContent || el.title ||
                el.getAttribute('placeholder') || el.getAttribute('alt') || '').trim();
  // The ring may be drawn by the element or by a child the card styles on focus.
  const ringOf = (s) => (s.outlineStyle !== 'none' && parseFloat(s.outlineWidth) > 0) ||
    (s.boxShadow && s.boxShadow !== 'none');
  let ring = ringOf(style);
  if (!ring) {
    for (const child of el.querySelectorAll('*')) {
      if (ringOf(getComputedStyle(child))) {
        ring = true;
        break;
      }
    }
  }
  if (!el.dataset.walkKey) el.dataset.walkKey = String(Math.random()).slice(2);
  return {
    key: el.dataset.walkKey,
    inside,
    tag: el.tagName.toLowerCase(),
    id: el.id,
    name: name.replace(/\s+/g, ' ').slice(0, 60),
    visible: rect.width > 0 && rect.height > 0 && style.visibility !== 'hidden',
    focusVisible: el.matches(':focus-visible'),
    ring,
    // Relative to the container, which scrolls with its content whatever element scrolls.
    top: rect.top - (root ? root.getBoundingClientRect().top : 0),
    left: rect.left - (root ? root.getBoundingClientRect().left : 0),
    right: rect.right - (root ? root.getBoundingClientRect().left : 0),
  };
}

// focusWalk(page, {within, start, overlay = false, maxSteps = 200, tolerance = 4}) → the stops.
//   within: selector of the screen or dialog; start: selector of the control to begin on (it
//   is focused by a click-free focus() call); overlay: a dialog, where the focus cycles.
export async function focusWalk(page, { within, start, overlay = false, maxSteps = 200, tolerance = 4 }) {
  const raised = await page.evaluate((sel) =>
    Array.from(document.querySelectorAll(sel + ' [tabindex]'))
      .filter((el) => el.tabIndex > 0).map((el) => el.outerHTML.slice(0, 80)), within);
  assert.deepEqual(raised, [], `no tabindex above 0 in ${within}`);
  await page.locator(start).first().focus();
  // A keyboard press makes later focus moves count as keyboard ones for :focus-visible.
  const stops = [];
  let info = await page.evaluate(focusedInfo, within);
  const seen = new Set();
  let wrapped = false;
  for (let step = 0; step < maxSteps; step++) {
    // Past the last control of the page the focus goes to the browser: it left the screen too.
    if (!info || !info.inside) {
      assert.ok(!overlay, `step ${step}: the focus left the dialog ${within}`);
      break;
    }
    if (seen.has(info.key)) {
      assert.ok(overlay && info.key === stops[0].key,
        `step ${step}: ${info.tag}#${info.id} "${info.name}" is reached twice`);
      return stops;
    }
    seen.add(info.key);
    assert.ok(info.visible, `step ${step}: ${info.tag}#${info.id} "${info.name}" is not visible`);
    assert.ok(info.name, `step ${step}: ${info.tag}#${info.id} has no accessible name`);
    if (stops.length > 0) {
      assert.ok(info.focusVisible && info.ring,
        `step ${step}: ${info.tag}#${info.id} "${info.name}" shows no focus ring`);
      const prev = stops[stops.length - 1];
      const sameRow = Math.abs(info.top - prev.top) <= tolerance;
      // Below, further right on the same row, or a next column wholly to the right.
      const later = info.top > prev.top + tolerance || (sameRow && info.left >= prev.left - tolerance) ||
        info.left >= prev.right - tolerance;
      // A dialog's cycle wraps from its last control to its first once.
      const wrap = overlay && !wrapped && !later;
      if (wrap) wrapped = true;
      assert.ok(later || wrap,
        `step ${step}: "${info.name}" (${info.tag} at ${Math.round(info.left)},${Math.round(info.top)}) comes before "${prev.name}" (${prev.tag} at ${Math.round(prev.left)},${Math.round(prev.top)}) in reading order`);
    }
    stops.push(info);
    await page.keyboard.press('Tab');
    info = await page.evaluate(focusedInfo, within);
  }
  assert.ok(!overlay, `the focus left the dialog ${within}`);
  assert.ok(stops.length > 0, `nothing in ${within} takes the focus`);
  return stops;
}
