"""Fixtures of the data source and data facade tests, over the sample bundle (tools/README.md
lists its entries and special cases).

source, gateway
    A BundleSource over the sample bundle and a MarketGateway over it, made once per module.

fresh_memos
    Empties every memo of the process before and after the test (memos are shared by every
    source and facade).

bundle_copy
    A function that copies the sample bundle into the test's folder and returns the copy's path.
"""
import os
import shutil

import pytest

from voxtrel.data.bundle_source import BundleSource
from voxtrel.data.market_gateway import MarketGateway
from voxtrel.utils.compat import clear_all_cached_functions


@pytest.fixture(scope="module")
def source(sample_bundle):
    return BundleSource(sample_bundle)


@pytest.fixture(scope="module")
def gateway(source):
    return MarketGateway(source)


@pytest.fixture
def fresh_memos():
    clear_all_cached_functions()
    yield
    clear_all_cached_functions()


@pytest.fixture
def bundle_copy(sample_bundle, tmp_path):
    def copy():
        out = str(tmp_path / "bundle")
        shutil.copytree(sample_bundle, out)
        return out
    return copy


@pytest.fixture(scope="module")
def instrument(gateway):
    """The Instrument of an order book id."""
    return gateway.instruments
