"""Data layer: the data facade, the default data source and its stores."""
