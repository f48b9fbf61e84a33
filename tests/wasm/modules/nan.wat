(module
  (func (export "div32") (result f32)
    f32.const 0
    f32.const 0
    f32.div)
  (func (export "sqrt64") (result f64)
    f64.const -1
    f64.sqrt)
  (func (export "neg32") (result f32)
    f32.const -nan:0x1
    f32.neg))
