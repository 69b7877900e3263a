// The shared precompiled header of the test bodies is built from this unit.
