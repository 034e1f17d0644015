// Placeholder translation unit: the engine's modules are added beside it.
