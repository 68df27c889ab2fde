# Build and run entry points. `make run` and `make test` work on a fresh Debian 12 machine.
PRODUCT ?= tolvanic
BUILD_DIR := build
ifneq ($(PRODUCT),tolvanic)
BUILD_DIR := build/product-$(PRODUCT)
endif
JOBS ?= $(shell nproc)

.PHONY: deps build run test bench clean mariadb-stop fuzz

deps:
	@bash scripts/deps.sh

build: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPRODUCT=$(PRODUCT) >/dev/null
	@cmake --build $(BUILD_DIR) -j $(JOBS)
ifneq ($(PRODUCT),tolvanic)
	@cp $(BUILD_DIR)/$(PRODUCT) build/$(PRODUCT)
endif

run: build
	./build/$(PRODUCT)

# The MySQL tests run against a throw-away MariaDB server on loopback, started
# here and stopped when the tests end.
test: build
	@bash scripts/fuzz.sh
	@env=$$(bash scripts/mariadb-test.sh) && eval "$$env" && \
	  (cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)); rc=$$?; \
	  bash scripts/mariadb-test.sh stop; exit $$rc

fuzz: deps
	@bash scripts/fuzz.sh

mariadb-stop:
	@bash scripts/mariadb-test.sh stop

bench: build
	@bash bench/run.sh $(BUILD_DIR)

clean:
	rm -rf build
