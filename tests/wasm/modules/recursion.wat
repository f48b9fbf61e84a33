(module
  (global $depth (export "depth") (mut i32) (i32.const 0))
  (func $f (export "recurse")
    global.get $depth
    i32.const 1
    i32.add
    global.set $depth
    call $f))
