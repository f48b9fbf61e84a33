set(VELTA_TEST_DEPS velta_vornic PkgConfig::SODIUM)
