(module (table 10000 funcref))
