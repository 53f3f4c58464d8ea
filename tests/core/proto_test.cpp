#include <gtest/gtest.h>

#include "tensorflow/core/framework/graph.pb.h"
#include "test_helper.h"

// The fixture tool and our schema agree: a text fixture comes back whole.
TEST(Schema, FixtureRoundTrip) {
  tensorflow::GraphDef g;
  ASSERT_TRUE(g.ParseFromString(qtest::read_file(qtest::fixture("minimal"))));
  ASSERT_EQ(g.node_size(), 3);
  EXPECT_EQ(g.node(2).op(), "Reshape");
  EXPECT_EQ(g.node(2).input(1), "shape");
  const auto& t = g.node(1).attr().at("value").tensor();
  EXPECT_EQ(t.dtype(), tensorflow::DT_INT32);
  EXPECT_EQ(t.int_val_size(), 2);
  EXPECT_EQ(g.node(0).attr().at("shape").shape().dim(1).size(), 4);
  EXPECT_EQ(g.versions().producer(), 26);
}
