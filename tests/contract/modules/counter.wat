;; A counter under the key "count" (8 bytes, little-endian), a result that is not UTF-8, an
;; endless loop and a 1 MiB log line.
(module
  (import "env" "kv_exists" (func $exists (param i32 i32) (result i32)))
  (import "env" "kv_get" (func $get (param i32 i32 i32) (result i32)))
  (import "env" "kv_set" (func $set (param i32 i32 i32 i32)))
  (import "env" "velta_set_return_data" (func $ret (param i32 i32) (result i32)))
  (import "env" "emit_log" (func $log (param i32 i32)))
  (memory (export "memory") 17)
  (data (i32.const 0) "count")
  (data (i32.const 16) "\01\ff")
  (func (export "increment")
    (if (call $exists (i32.const 0) (i32.const 5))
      (then (drop (call $get (i32.const 0) (i32.const 5) (i32.const 32)))))
    (i64.store (i32.const 32) (i64.add (i64.load (i32.const 32)) (i64.const 1)))
    (call $set (i32.const 0) (i32.const 5) (i32.const 32) (i32.const 8)))
  (func (export "odd_result") (drop (call $ret (i32.const 16) (i32.const 2))))
  (func (export "spin") (loop $l (br $l)))
  (func (export "big_log") (call $log (i32.const 65536) (i32.const 1048576))))
