set(VELTA_TEST_DEPS velta_netparams)
