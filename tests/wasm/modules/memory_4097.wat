(module (memory 4097))
