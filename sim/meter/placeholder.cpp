// Replaced by the virtual meter sources.
