// Drive explorer. The screen arrives later; the shell and the link field call these names.

function exOnShow() {}

function openExplorer(url, nome) {}
