// Keyboard shortcuts and global paste arrive here later.
