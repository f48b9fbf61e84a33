;; Calls the contract its input names and hands the rest of the input on. Input: one length
;; byte, that many bytes of target address, then the nested input; empty input calls nothing.
;; Return data: the invoke result and the first 8 bytes the nested call returned; a leaf returns
;; its compute-unit budget (i64, little-endian).
(module
  (import "env" "copy_input_data" (func $input (param i32 i32) (result i32)))
  (import "env" "invoke_program" (func $invoke (param i32 i32 i32 i32 i32) (result i32)))
  (import "env" "velta_set_return_data" (func $ret (param i32 i32) (result i32)))
  (import "env" "velta_get_eu_budget" (func $budget (result i64)))
  (memory (export "memory") 1)
  (func (export "main") (local $n i32) (local $len i32)
    (local.set $n (call $input (i32.const 0) (i32.const 4096)))
    (i64.store (i32.const 16004) (call $budget))
    (if (i32.eqz (local.get $n)) (then
      (drop (call $ret (i32.const 16004) (i32.const 8)))
      (return)))
    (local.set $len (i32.load8_u (i32.const 0)))
    (i32.store (i32.const 16000)
      (call $invoke (i32.const 1) (local.get $len)
                    (i32.add (i32.const 1) (local.get $len))
                    (i32.sub (i32.sub (local.get $n) (i32.const 1)) (local.get $len))
                    (i32.const 8192)))
    (i64.store (i32.const 16004) (i64.load (i32.const 8192)))
    (drop (call $ret (i32.const 16000) (i32.const 12))))
  (func (export "twice") (local $len i32)
    (drop (call $input (i32.const 0) (i32.const 4096)))
    (local.set $len (i32.load8_u (i32.const 0)))
    (i32.store (i32.const 16000) (call $invoke (i32.const 1) (local.get $len) (i32.const 0) (i32.const 0) (i32.const 8192)))
    (i32.store (i32.const 16004) (call $invoke (i32.const 1) (local.get $len) (i32.const 0) (i32.const 0) (i32.const 8192)))
    (drop (call $ret (i32.const 16000) (i32.const 8)))))
