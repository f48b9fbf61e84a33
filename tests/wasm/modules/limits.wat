(module
  (memory 4095)
  (table 9999 funcref)
  (func (export "grow") (param $n i32) (result i32)
    local.get $n
    memory.grow)
  (func (export "table_grow") (param $n i32) (result i32)
    ref.null func
    local.get $n
    table.grow 0))
