// Swipes and pull-to-refresh arrive here later.
