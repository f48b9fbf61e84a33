(module
  (import "env" "velta_get_slot" (func (result i32)))
  (func (export "main")))
