(module
  (memory (export "memory") 1)
  (func (export "main"))
  (func (export "seven") (result i32) i32.const 7)
  (func (export "wide") (result i64) i64.const 5)
  (func (export "args") (param i32 i64 f32 f64) (result i32) local.get 0)
  (func (export "fails") unreachable)
  (func (export "spin") (loop $l br $l))
  (func (export "burn999") (local $n i32)
    nop nop nop nop
    i32.const 198
    local.set $n
    (loop $l
      local.get $n
      i32.const 1
      i32.sub
      local.tee $n
      br_if $l))
  (func (export "burn1999") (local $n i32)
    nop nop nop nop
    i32.const 398
    local.set $n
    (loop $l
      local.get $n
      i32.const 1
      i32.sub
      local.tee $n
      br_if $l)))
