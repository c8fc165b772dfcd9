import pytest

import molvex


@pytest.fixture(autouse=True, scope="session")
def validation():
    # Every cluster the tests start checks the scheduler's invariants after each batch.
    molvex.enable_validation(True)
    yield
