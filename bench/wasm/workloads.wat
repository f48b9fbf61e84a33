;; Fixed workloads of the engine benchmark.
(module
  (import "env" "host" (func $host (param i32) (result i32)))
  (memory (export "memory") 1)

  ;; Loads, increments and stores every word of the 64 KiB page, `rounds` times.
  (func (export "memloop") (param $rounds i32)
    (local $p i32)
    (loop $outer
      i32.const 0
      local.set $p
      (loop $inner
        local.get $p
        local.get $p
        i32.load
        i32.const 1
        i32.add
        i32.store
        local.get $p
        i32.const 4
        i32.add
        local.tee $p
        i32.const 65536
        i32.lt_u
        br_if $inner)
      local.get $rounds
      i32.const 1
      i32.sub
      local.tee $rounds
      br_if $outer))

  (func $fib (export "fib") (param $n i32) (result i32)
    local.get $n
    i32.const 2
    i32.lt_u
    if (result i32)
      local.get $n
    else
      local.get $n
      i32.const 1
      i32.sub
      call $fib
      local.get $n
      i32.const 2
      i32.sub
      call $fib
      i32.add
    end)

  ;; `n` calls of the host function.
  (func (export "host_calls") (param $n i32) (result i32)
    (local $acc i32)
    (loop $l
      local.get $acc
      call $host
      local.set $acc
      local.get $n
      i32.const 1
      i32.sub
      local.tee $n
      br_if $l)
    local.get $acc))
