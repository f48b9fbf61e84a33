;; The arithmetic workload of the engine benchmark; no imports, so wasm-interp runs it too.
(module
  ;; 14 metered instructions a round: i64 multiply-add and an i32 counter.
  (func $arith (export "arith") (param $n i32) (result i64)
    (local $i i32) (local $acc i64)
    (loop $l
      local.get $acc
      i64.const 3
      i64.mul
      local.get $i
      i64.extend_i32_u
      i64.add
      local.set $acc
      local.get $i
      i32.const 1
      i32.add
      local.tee $i
      local.get $n
      i32.lt_u
      br_if $l)
    local.get $acc)

  ;; 10^8 metered instructions in all (7,142,857 rounds).
  (func (export "arith_fixed") (result i64)
    i32.const 7142857
    call $arith))
