"""Listings answered a page at a time, as AWS may answer them.

``PagingProxy(upstream_url, page_size=1)`` (tests/fakes/paging_proxy.py) sits
before moto: of every listing AWS pages (EC2 DescribeRouteTables,
DescribeSubnets, DescribeNatGateways, DescribeVpcs, DescribeVpcEndpoints; S3
ListObjectsV2) it answers a page of `page_size` records and a token, and
serves the following pages itself. Use ``proxy.url`` as AWS_ENDPOINT_URL.

- ``cut(page_size=None, empty_first=None)``: how listings are cut from now
  on (``empty_first``: the first page holds no record, only the token);
- ``listings()``: every listing it cut, in order: {"action", "records",
  "pages", "read"};
- ``unread()``: those of them not read to their last page;
- ``clear()``: forgets the listings.

``PagingProxied``, mixed in before a MotoTestCase: a proxy per class
(``paging``), cleared and set back to pages of one record before each test.

With GW_E2E_PAGING=1 in the environment, every e2e program sends the runs of
the built programs that would reach its moto server through a paging proxy
instead (pages of one record, the first one empty), and a run that ends
(unkilled) with a page unread fails (``page_every_run``)::

    GW_E2E_PAGING=1 ctest -R e2e_test_wf_keep_one_ngw_per_az
"""

import gwtest


class PagingProxy(gwtest._ControlledFake):
    script = "paging_proxy.py"

    def __init__(self, upstream, page_size=1):
        super().__init__("--upstream", upstream, "--page-size", str(page_size))

    def cut(self, page_size=None, empty_first=None):
        settings = {k: v for k, v in (("page_size", page_size), ("empty_first", empty_first))
                    if v is not None}
        return self._control(settings)

    def clear(self):
        return self._control({"clear": True})

    def listings(self):
        return self.requests()

    def unread(self):
        return [listing for listing in self.listings() if listing["read"] < listing["pages"]]


class PagingProxied:
    """Mixed into a MotoTestCase (before it among the bases): a paging proxy
    before moto (`paging`, one per test class)."""

    paging = None

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.paging = PagingProxy(cls.moto.url)

    @classmethod
    def tearDownClass(cls):
        cls.paging.stop()
        super().tearDownClass()

    def setUp(self):
        super().setUp()
        self.paging.clear()
        self.paging.cut(page_size=1, empty_first=False)


class PagesLeftUnread(AssertionError):
    """A run of the tool did not read a listing to its last page."""


def page_every_run():
    """Puts a paging proxy between each moto server and the programs the
    tests run against it (see the module's text)."""
    proxies = {}
    moto_env = gwtest.MotoServer.env
    run = gwtest.run

    def env(server, region="us-east-1", **extra):
        made = moto_env(server, region, **extra)
        if made.get("AWS_ENDPOINT_URL") == server.url:
            if server.url not in proxies:
                proxies[server.url] = PagingProxy(server.url)
                proxies[server.url].cut(page_size=1, empty_first=True)
            made["AWS_ENDPOINT_URL"] = proxies[server.url].url
        return made

    def paged_run(argv, env, input=None, timeout=120):
        result = run(argv, env, input=input, timeout=timeout)
        for proxy in proxies.values():
            unread = proxy.unread()
            proxy.clear()
            # A run killed by a signal stops wherever it was, a listing too.
            if unread and result.returncode >= 0:
                raise PagesLeftUnread(f"{' '.join(argv)} left pages unread: {unread}")
        return result

    gwtest.MotoServer.env = env
    gwtest.run = paged_run
