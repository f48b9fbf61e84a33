# The directory's view for the Vornic engine lives in a library of its own.
set(VELTA_TEST_DEPS velta_validator_engine)
