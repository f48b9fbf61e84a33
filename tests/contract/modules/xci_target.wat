;; Deletes its key "k", sends 5 to its caller and returns "abcdefgh".
(module
  (import "env" "kv_delete" (func $del (param i32 i32) (result i32)))
  (import "env" "velta_get_caller" (func $caller (param i32 i32) (result i32)))
  (import "env" "velta_transfer" (func $transfer (param i32 i32 i64) (result i32)))
  (import "env" "velta_set_return_data" (func $ret (param i32 i32) (result i32)))
  (memory (export "memory") 1)
  (data (i32.const 0) "k")
  (data (i32.const 16) "abcdefgh")
  (func (export "main") (local $n i32)
    (drop (call $del (i32.const 0) (i32.const 1)))
    (local.set $n (call $caller (i32.const 100) (i32.const 64)))
    (drop (call $transfer (i32.const 100) (local.get $n) (i64.const 5)))
    (drop (call $ret (i32.const 16) (i32.const 8)))))
