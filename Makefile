# Build and run entry points. `make run` and `make test` work on a fresh Debian 12 machine.
PRODUCT ?= tolvanic
BUILD_DIR := build
ifneq ($(PRODUCT),tolvanic)
BUILD_DIR := build/product-$(PRODUCT)
endif
JOBS ?= $(shell nproc)

CONFIGURE := cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPRODUCT=$(PRODUCT)
ifneq ($(PRODUCT),tolvanic)
COPY_PRODUCT := cp $(BUILD_DIR)/$(PRODUCT) build/$(PRODUCT)
else
COPY_PRODUCT := true
endif

.PHONY: deps deps-run server build run test bench clean mariadb-stop fuzz

# What building and running the server needs.
deps-run:
	@bash scripts/deps.sh run

# That, and what the tests, the benchmarks and fuzzing add.
deps:
	@bash scripts/deps.sh test

# The server alone.
server: deps-run
	@$(CONFIGURE) >/dev/null
	@cmake --build $(BUILD_DIR) --target server -j $(JOBS)
	@$(COPY_PRODUCT)

# Everything: the server, the tests and their tools, the benchmarks.
build: deps
	@$(CONFIGURE) -DTQ_TESTS=ON >/dev/null
	@cmake --build $(BUILD_DIR) -j $(JOBS)
	@$(COPY_PRODUCT)

run: server
	./build/$(PRODUCT)

# The MySQL tests run against a throw-away MariaDB server on loopback, started
# here and stopped when the tests end.
test: build
	@JOBS=$(JOBS) bash scripts/fuzz.sh
	@env=$$(bash scripts/mariadb-test.sh) && eval "$$env" && \
	  (cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)); rc=$$?; \
	  bash scripts/mariadb-test.sh stop; exit $$rc

fuzz: deps
	@JOBS=$(JOBS) bash scripts/fuzz.sh

mariadb-stop:
	@bash scripts/mariadb-test.sh stop

bench: deps
	@$(CONFIGURE) -DTQ_TESTS=ON >/dev/null
	@cmake --build $(BUILD_DIR) --target benchmarks -j $(JOBS)
	@bash bench/run.sh $(BUILD_DIR)

clean:
	rm -rf build
