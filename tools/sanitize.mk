# Makevars for `make sanitize` only (passed as R_MAKEVARS_USER, never used by
# an ordinary build): AddressSanitizer and UndefinedBehaviorSanitizer, with
# frame pointers for readable stacks.  The optimisation level is R's usual
# -O2, and nothing here changes floating-point arithmetic, so the tests
# still compare results bit for bit.  -fno-sanitize-recover makes the first
# undefined-behaviour report abort the process.
SAN = -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer
CXX = g++ -std=gnu++14 $(SAN)
CXX11 = g++ $(SAN)
CXX14 = g++ $(SAN)
CXX17 = g++ $(SAN)
CXXFLAGS = -g -O2
CXX11FLAGS = -g -O2
CXX14FLAGS = -g -O2
CXX17FLAGS = -g -O2
