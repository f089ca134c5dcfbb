# make run    set up, build and start the app
# make test   set up, build and run every test suite
# make bench  set up, build and run the benchmarks
# make package  set up, build and make the Debian package (build/velmora-client_VERSION_ARCH.deb)
# make test SANITIZE=address,undefined   unit and integration suites in a sanitizer build
#                                        (its own folder, build-address-undefined)
# make fuzz   each fuzz target for FUZZ_SECONDS (default 60) with libFuzzer (build-fuzz)
comma := ,
ifneq ($(strip $(SANITIZE)),)
BUILD ?= build-$(subst $(comma),-,$(SANITIZE))
CMAKE_EXTRA += -DVELMORA_SANITIZE=$(SANITIZE)
export TEST_LABELS ?= unit|integration
endif
BUILD ?= build
BUILD_TYPE ?= Release
JOBS ?= $(shell nproc)

.PHONY: all bootstrap configure build run test bench fuzz install package clean

all: build

bootstrap:
	@scripts/bootstrap

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_EXTRA)

configure: bootstrap $(BUILD)/build.ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS)

run: build
	exec $(BUILD)/velmora-client

test: build
	scripts/test $(BUILD)

bench: build
	scripts/bench $(BUILD)

fuzz: bootstrap
	scripts/fuzz

package: build
	cd $(BUILD) && cpack --config CPackConfig.cmake

install: build
	cmake --install $(BUILD) --prefix $${PREFIX:-$$HOME/.local}

clean:
	rm -rf $(BUILD)
