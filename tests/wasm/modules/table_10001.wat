(module (table 10001 funcref))
