# Puts the repository root (the package tree with its built modules) on the import path.
