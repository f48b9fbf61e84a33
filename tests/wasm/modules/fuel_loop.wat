(module
  (func (export "add") (result i32)
    i32.const 1
    i32.const 2
    i32.add)
  (func (export "count") (param $n i32)
    (loop $l
      local.get $n
      i32.const 1
      i32.sub
      local.tee $n
      br_if $l))
  (memory 1)
  (func (export "fill") (param $n i32)
    i32.const 0
    i32.const 7
    local.get $n
    memory.fill)
  (func (export "grow") (param $n i32) (result i32)
    local.get $n
    memory.grow))
