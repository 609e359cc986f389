#include "loader/standard_loaders.h"

#include "loader/loader.h"
#include "loader/mod.h"
#include "loader/s3m.h"
#include "loader/uni.h"
#include "loader/xm.h"

namespace tavrel {

void register_standard_loaders() {
  static bool registered = false;
  if (registered) return;
  registered = true;
  // The list is asked from its head and each record is pushed at the head, so the last
  // registered is asked first. The loaders that recognise a file by an exact magic come
  // last, so they are asked first: a MOD has no magic of its own beyond a tag that many
  // variants spell differently, and its test is a plausibility check of the header that a
  // file of another format can pass by chance. So MOD first, then S3M ("SCRM" at offset
  // 44), XM ("Extended Module: ") and UNI ("UN04").
  register_loader(mod_loader_info());
  register_loader(s3m_loader_info());
  register_loader(xm_loader_info());
  register_loader(uni_loader_info());
}

}  // namespace tavrel
