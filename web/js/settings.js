// Settings screen. Its screen arrives later; start-up and the event client already call these.

function loadHealth() {
  return Promise.resolve();
}

function openSettingsScreen() {}

// Reloads the shared-folder status line when it is on view; nothing shows it yet.
function loadSmbDest() {}

function smbDestOnView() {
  return false;
}
