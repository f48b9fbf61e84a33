set(VELTA_TEST_DEPS velta_sync_slot)
