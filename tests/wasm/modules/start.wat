(module
  (global $runs (export "runs") (mut i32) (i32.const 0))
  (func $start
    (local $n i32)
    i32.const 100
    local.set $n
    (loop $l
      local.get $n
      i32.const 1
      i32.sub
      local.tee $n
      br_if $l)
    global.get $runs
    i32.const 1
    i32.add
    global.set $runs)
  (start $start))
