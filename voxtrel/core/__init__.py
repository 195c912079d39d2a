"""Engine core: executor, strategy context, watch list, script loaders."""
