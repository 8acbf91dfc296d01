// A placeholder source: the lazy library links the real one directly on this target.
