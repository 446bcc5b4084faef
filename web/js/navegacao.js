// Gamepad navigation. Arrives later; opening the library already starts its polling.
let gamepadPolling = false;

function startGamepadPoll() {}

function stopGamepadPoll() {}
