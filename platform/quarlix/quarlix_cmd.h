/* libquarlix: the accelerator command library.
 *
 * C interface: the records exchanged with the compiler (System V x86-64
 * layout, passed by address) and the exported functions. The encoding of the
 * three files it writes is described in FORMAT.md beside this header.
 */
#ifndef QUARLIX_CMD_H
#define QUARLIX_CMD_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Address-type codes. */
enum {
  QX_MCU_ADDR = 0,
  QX_CPU_COMMON_ADDR = 1,
  QX_NPU_ADDR = 2,
  QX_CPU_IN_ADDR = 3,
  QX_CPU_OUT_ADDR = 4,
  QX_FIRMWARE_ADDR = 8,
  QX_CPU_SEC_AXI_ADDR = 9
};

enum { QX_MACLARIN_SPAN_LEN = 4, QX_MACLARIN_PARA_LEN = 12 };
enum { QX_LINEAR = 0, QX_TRIANGLE = 1, QX_GAUSSIAN = 2 };
enum { QX_POOL_MAX = 0, QX_POOL_MIN = 1, QX_POOL_SUM = 2, QX_POOL_AVG = 3 };

typedef struct {
  uint32_t col;
  uint32_t row;
  uint32_t maclaurin;
  uint32_t second_axi_sram;
} CmdNpuUnitSize;

typedef struct {
  CmdNpuUnitSize unit_size;
  int32_t secure_enable;
  int32_t compress_quant_bits;
  int32_t compress_type;
  int32_t quant_block_size;
  int32_t float16_exp_bits;
  int32_t fix_cache;
} CmdConfig;

typedef struct {
  int32_t offset;           /* where the command goes in the NPU stream */
  int32_t append;           /* 1: chain after the command written before */
  int32_t* tail_cmd_offset; /* receives the offset of the command written */
} CmdContent;

/* The data pointers below point to device elements: float32, or 16-bit float
 * patterns after ZVNET_CMD_SetDataElementSize(2). */
typedef struct {
  uint32_t addr_type;
  int32_t offset;
  int32_t row;
  int32_t col;
  void* data;
} CmdMatrix;

typedef struct {
  uint32_t addr_type;
  int32_t offset;
  uint32_t length;
  void* data;
} CmdVector;

typedef struct {
  int32_t type_id;
  float index;
} MaclaurinParaHead;

/* The series table has one of two layouts, by device element size. */
typedef struct {
  int32_t type_id;
  float index;
  float span[QX_MACLARIN_SPAN_LEN];
  float p_value[QX_MACLARIN_PARA_LEN * 3];
  int32_t rank;
  int32_t offset;
} MaclaurinParaF32;

typedef struct {
  int32_t type_id;
  float index;
  uint16_t span[QX_MACLARIN_SPAN_LEN];
  float p_value[QX_MACLARIN_PARA_LEN * 3];
  int32_t rank;
  int32_t offset;
} MaclaurinParaU16;

typedef struct {
  uint32_t addr_type;
  int32_t offset;
  int32_t dims[4];
  void* data;
} CmdArray4D;

typedef struct {
  int32_t op_id;
  int32_t op_type_id;
  int32_t input_ops_num;
  int32_t* input_ops_id;
  uint32_t output_addr;
  int32_t dim_num;
  int32_t* shape;
  uint32_t attr_size;
  uint32_t* attr;
  uint32_t cmd_addr;
  uint32_t addr_type;
} CmdCommonOp;

typedef struct {
  int32_t bias_row;
  int32_t bias_col;
  int32_t offset_row;
  int32_t offset_col;
} CmdBiasInfo;

typedef struct {
  int32_t tmp_content_size;
} CmdFlushInfo;

typedef struct {
  int32_t op_offset;
  int32_t op_attr_offset;
  int32_t op_input_ops_base_offset;
  int32_t op_input_ops_index[32];
} VacancyInfo;

typedef struct {
  int32_t op_attr_offset;
  int32_t op_attr[32];
  int32_t op_attr_size;
  int32_t op_input_ops_num;
  int32_t op_offset_addr[32];
  int32_t op_input_ops_offset[32];
} VacancyData;

/* Session and op records. */
int32_t ZVNET_CMD_HasMaclaurinPara(MaclaurinParaHead* head);
int32_t ZVNET_CMD_GetVacancyInfo(VacancyInfo* info);
int32_t ZVNET_CMD_FillVacancyData(VacancyData* data);
int32_t ZVNET_CMD_UpdateNextCmdOffset(int32_t* tail_cmd_offset, int32_t* next_cmd_offset);
int32_t ZVNET_CMD_Init(const char* npu_file, const char* cpu_file, const char* op_file,
                       CmdConfig* config);
int32_t ZVNET_CMD_Flush(CmdFlushInfo* info);
int32_t ZVNET_CMD_Exit(void);
int32_t ZVNET_CMD_WriteOP(CmdCommonOp* op);

/* Data and command writers. */
int32_t ZVNET_CMD_Const(CmdVector* data);
int32_t ZVNET_CMD_MatMul(CmdMatrix* in, CmdMatrix* weights, CmdMatrix* out, CmdContent* content);
int32_t ZVNET_CMD_Add(CmdVector* a, CmdVector* b, CmdVector* out, CmdContent* content);
int32_t ZVNET_CMD_Sub(CmdVector* a, CmdVector* b, CmdVector* out, CmdContent* content);
int32_t ZVNET_CMD_Mul(CmdVector* a, CmdVector* b, CmdVector* out, CmdContent* content);
/* `para` is a MaclaurinParaF32 or a MaclaurinParaU16, by element size. */
int32_t ZVNET_CMD_Maclaurin(CmdVector* in, void* para, CmdVector* out, int32_t limit,
                            CmdContent* content);
int32_t ZVNET_CMD_Conv2D(CmdArray4D* in, CmdArray4D* filter, int32_t* strides, CmdArray4D* out,
                         CmdContent* content);
int32_t ZVNET_CMD_Conv2D_Add(CmdArray4D* in, CmdArray4D* filter, int32_t* strides,
                             CmdArray4D* addend, CmdArray4D* out, CmdContent* content);
int32_t ZVNET_CMD_Pool(CmdArray4D* in, int32_t* ksize, int32_t* strides, CmdArray4D* out,
                       uint32_t pool_type, CmdBiasInfo* bias, CmdContent* content);
int32_t ZVNET_CMD_SumAll(CmdVector* in, CmdVector* out, float scale, CmdContent* content);
int32_t ZVNET_CMD_Sum(CmdVector* in, CmdVector* out, int32_t* view, CmdContent* content);
int32_t ZVNET_CMD_Mean(CmdVector* in, CmdVector* out, int32_t* view, float scale,
                       CmdContent* content);
int32_t ZVNET_CMD_MatrixCopy(CmdMatrix* src, CmdMatrix* dst, int32_t row_offset,
                             int32_t col_offset, CmdContent* content);
int32_t ZVNET_CMD_DivScalar(CmdVector* in, float divisor, CmdVector* out, CmdContent* content);
int32_t ZVNET_CMD_Square(CmdVector* in, CmdVector* out, CmdContent* content);
int32_t ZVNET_CMD_Transpose(CmdMatrix* in, CmdMatrix* out, CmdContent* content);
/* ZVNET_CMD_OneMultiplier is called with one of two prototypes, by element
 * size:
 *   int32_t (CmdVector* in, float multiplier, CmdVector* out, CmdContent*)
 *   int32_t (CmdVector* in, uint16_t multiplier, CmdVector* out, CmdContent*)
 * It is deliberately not declared here; see FORMAT.md. */
int32_t ZVNET_CMD_Mcu(uint32_t op_type_id, CmdContent* content, int32_t flag);
int32_t ZVNET_CMD_Firmware(CmdContent* content, int32_t firmware_type);

/* Conversions between float32 bit patterns and 16-bit float patterns with
 * `exp_bits` (1..8) exponent bits. */
int32_t ZVNET_PARA_32_TO_16(uint32_t* in, uint16_t* out, int32_t count, int32_t exp_bits);
int32_t ZVNET_PARA_16_TO_32(uint16_t* in, uint32_t* out, int32_t count, int32_t exp_bits);

/* Device element size in bytes (4: float32, 2: 16-bit patterns); 4 until
 * called. Returns 0, or -1 (nothing changed) for any other size or while a
 * session is open. */
int32_t ZVNET_CMD_SetDataElementSize(int32_t bytes);

#ifdef __cplusplus
}
#endif

#endif /* QUARLIX_CMD_H */
