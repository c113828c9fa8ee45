/*
 * Mesh ids count up from 1 within one process, so no other test here may make a mesh.
 */
#include <gtest/gtest.h>

#include "apps/korvaine/src/view_2d/vector_mesh.h"

namespace korvaine::view_2d {
namespace {

TEST(VectorMeshId, first_mesh_of_a_process_takes_id_1_and_the_next_2) {
  EXPECT_EQ(new_vector_mesh({}, 1, 0, 0).mesh->id, 1u);
  EXPECT_EQ(new_vector_mesh({}, 1, 0, 0).mesh->id, 2u);
}

}  // namespace
}  // namespace korvaine::view_2d
