"""The gateway sizing command against moto's EC2 and CloudWatch, with the
NAT gateways made and the traffic put by boto3."""

import datetime
import json
import unittest

import gwtest

TABLE = [["t3.small", 320.0], ["c5.large", 400.0], ["c5.xlarge", 2000.0]]


class GatewaySizingTest(gwtest.MotoTestCase):
    def nat_gateway(self, ec2, subnet):
        allocation = ec2.allocate_address(Domain="vpc")["AllocationId"]
        return ec2.create_nat_gateway(SubnetId=subnet, AllocationId=allocation)["NatGateway"]["NatGatewayId"]

    def put_traffic(self, cw, ngw_id, days_ago, to_destination, from_source):
        when = datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(days=days_ago)
        data = [{"MetricName": name, "Dimensions": [{"Name": "NatGatewayId", "Value": ngw_id}],
                 "Timestamp": when, "Value": value, "Unit": "Bytes"}
                for name, value in (("BytesInFromDestination", to_destination), ("BytesInFromSource", from_source))]
        cw.put_metric_data(Namespace="AWS/NATGateway", MetricData=data)

    def test_sizes_from_the_busiest_day_in_cloudwatch(self):
        ec2 = self.moto.client("ec2")
        cw = self.moto.client("cloudwatch")
        vpc = ec2.create_vpc(CidrBlock="10.0.0.0/16")["Vpc"]["VpcId"]
        subnet_1 = ec2.create_subnet(VpcId=vpc, CidrBlock="10.0.1.0/24", AvailabilityZone="us-east-1a")
        subnet_2 = ec2.create_subnet(VpcId=vpc, CidrBlock="10.0.2.0/24", AvailabilityZone="us-east-1b")
        subnet_1, subnet_2 = subnet_1["Subnet"]["SubnetId"], subnet_2["Subnet"]["SubnetId"]
        a = self.nat_gateway(ec2, subnet_1)
        b = self.nat_gateway(ec2, subnet_2)
        c = self.nat_gateway(ec2, subnet_1)

        # One day's bytes of R bits per second: R * 86400 / 8 = R * 10800.
        for ngw_id, days in ((a, [(10, 1_080_000, 1_080_000), (20, 540_000, 0)]),   # peak 200 bps
                             (b, [(10, 0, 540_000), (30, 1_080_000, 0)]),             # peak 100 bps
                             (c, [(5, 270_000, 270_000)])):                           # peak 50 bps
            for days_ago, to_destination, from_source in days:
                self.put_traffic(cw, ngw_id, days_ago, to_destination, from_source)
        # Outside the 360-day window: not counted.
        self.put_traffic(cw, c, 400, 99_000_000, 99_000_000)

        ngws = ec2.describe_nat_gateways(NatGatewayIds=[a, b, c])["NatGateways"]
        ngws.sort(key=lambda ngw: [a, b, c].index(ngw["NatGatewayId"]))
        request = json.loads(json.dumps({"region": "us-east-1", "num_of_spoke": 2, "ngws": ngws, "table": TABLE},
                                        default=str))
        run = gwtest.run(["sizing_run"], env=self.moto.env(), input=json.dumps(request))
        self.assertEqual(run.returncode, 0, run.stderr)
        infos = json.loads(run.stdout)["ngwInfos"]

        # Measured a 200, c 50, b 100 (grouped by subnet: a, c, b); failover
        # a 300, c 250, b 300; 20%: a 360, c 300, b 360; ordered c, a, b.
        self.assertEqual([(i["ngw_id"], i["bps"], i["gw_sizing"]) for i in infos],
                         [(c, 300.0, "t3.small"), (a, 360.0, "c5.large"), (b, 360.0, None)])
        self.assertEqual([i["initial_gw_sizing"] for i in infos], ["c5.xlarge", None, None])
        self.assertEqual([(i["subnet_cidr"], i["az"]) for i in infos],
                         [("10.0.1.0/24", "us-east-1a"), ("10.0.1.0/24", "us-east-1a"), ("10.0.2.0/24", "us-east-1b")])
        lines = run.stderr.splitlines()
        for ngw_id, measured in ((a, "200.0"), (c, "50.0"), (b, "100.0")):
            self.assertIn("  %s maximum bps %s in last 12 months" % (ngw_id, measured), lines)
        self.assertIn("  use c5.xlarge for %s with 1020.0 bps" % c, lines)

    def test_the_two_metrics_are_paired_by_day(self):
        """A day that only one metric has must not shift the pairs: the true
        peak is the day both metrics carried 100 bps."""
        ec2 = self.moto.client("ec2")
        cw = self.moto.client("cloudwatch")
        vpc = ec2.create_vpc(CidrBlock="10.0.0.0/16")["Vpc"]["VpcId"]
        subnet = ec2.create_subnet(VpcId=vpc, CidrBlock="10.0.1.0/24",
                                   AvailabilityZone="us-east-1a")["Subnet"]["SubnetId"]
        ngw_id = self.nat_gateway(ec2, subnet)
        when = datetime.datetime.now(datetime.timezone.utc)

        def put(metric, days_ago, value):
            cw.put_metric_data(Namespace="AWS/NATGateway", MetricData=[{
                "MetricName": metric, "Dimensions": [{"Name": "NatGatewayId", "Value": ngw_id}],
                "Timestamp": when - datetime.timedelta(days=days_ago), "Value": value,
                "Unit": "Bytes"}])

        # 100 bps of each on day 20; 1 bps of the source alone on day 30 and
        # of the destination alone on day 10.
        put("BytesInFromSource", 30, 10_800)
        put("BytesInFromSource", 20, 1_080_000)
        put("BytesInFromDestination", 20, 1_080_000)
        put("BytesInFromDestination", 10, 10_800)

        ngws = ec2.describe_nat_gateways(NatGatewayIds=[ngw_id])["NatGateways"]
        request = json.loads(json.dumps({"region": "us-east-1", "num_of_spoke": 1, "ngws": ngws,
                                         "table": TABLE}, default=str))
        run = gwtest.run(["sizing_run"], env=self.moto.env(), input=json.dumps(request))
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIn("  %s maximum bps 200.0 in last 12 months" % ngw_id, run.stderr.splitlines())
        # 200 and 20% on top: 240, within the smallest size.
        (info,) = json.loads(run.stdout)["ngwInfos"]
        self.assertEqual((info["bps"], info["gw_sizing"]), (240.0, "t3.small"))


if __name__ == "__main__":
    unittest.main()
