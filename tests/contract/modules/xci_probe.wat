;; Calls the contract its input names with the result written at different places, then
;; returns what it saw: the invoke result, the acc_read result and the first 16 bytes (the
;; balance) of its own account record.
(module
  (import "env" "copy_input_data" (func $input (param i32 i32) (result i32)))
  (import "env" "invoke_program" (func $invoke (param i32 i32 i32 i32 i32) (result i32)))
  (import "env" "acc_read" (func $acc_read (param i32 i32 i32) (result i32)))
  (import "env" "velta_set_return_data" (func $ret (param i32 i32) (result i32)))
  (memory (export "memory") 1)
  (func $probe (param $result_ptr i32)
    (i32.store (i32.const 1000)
      (call $invoke (i32.const 0) (call $input (i32.const 0) (i32.const 64)) (i32.const 0) (i32.const 0)
                    (local.get $result_ptr)))
    (i32.store (i32.const 1004) (call $acc_read (i32.const 0) (i32.const 1008) (i32.const 16)))
    (drop (call $ret (i32.const 1000) (i32.const 24))))
  (func (export "inside") (call $probe (i32.const 2000)))
  (func (export "two_before_end") (call $probe (i32.const 65534)))
  (func (export "at_end") (call $probe (i32.const 65536)))
  (func (export "past_end") (call $probe (i32.const 65537)))
  (func (export "negative") (call $probe (i32.const -1))))
