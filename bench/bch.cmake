# BCH encoder throughput: the fast paths against the literal bit-serial form.
fwtools_add_bench(bch_bench ${CMAKE_CURRENT_SOURCE_DIR}/bch_bench.cpp)
