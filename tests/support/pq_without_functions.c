/* Built as a libpq.so.5 that has none of libpq's functions: a library that opens
   but is not the one the database engine needs. */
int pq_without_functions(void);
int pq_without_functions(void) { return 0; }
