// Drive folder dialog. The dialog arrives later; the link field already needs to recognise a
// Drive folder link so that it is explored instead of posted.

function isDriveFolder(text) {
  const s = String(text || '').trim();
  let u;
  try {
    u = new URL(s);
  } catch (e) {
    return false;
  }
  if (u.protocol !== 'http:' && u.protocol !== 'https:') return false;
  const host = u.hostname.toLowerCase();
  if (host !== 'drive.google.com' && host !== 'docs.google.com') return false;
  const rest = (u.pathname + u.search + u.hash).toLowerCase();
  return rest.includes('folders/') || rest.includes('embeddedfolderview');
}

function openDriveFolder(url, nome) {}

function closeDriveModal() {
  closeModal('drive-modal');
}
