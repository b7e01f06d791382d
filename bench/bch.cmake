# BCH encoder throughput: the fast paths against the literal bit-serial form.
fwtools_add_bench(bch_bench ${CMAKE_CURRENT_LIST_DIR}/bch_bench.cpp)
