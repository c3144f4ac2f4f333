#pragma once
// CRootGenerator: the server-wide parts of the XML export after the Repositories element: the
// events of this repository, the policy sets of the exported streams with their values, the
// policy definitions, and last the users and groups referenced anywhere before.
//
//   step   writes                                                    next
//   84     nothing                                                   85
//   85     Events start, Event (flag 0x4, a first event)             86; else 87
//   86     Event, or Events end                                      86; 87
//   87     Policysets start, Policyset head (a first set)            89; else 91
//   88     Policyset head, or Policysets end                         89; 91
//   89     Policies start, Policy value; or Policyset end            90; 88
//   90     Policy value; or Policies end, Policyset end              90; 88
//   91     Policies start, Policy definition (flag 0x8)              92; else 93
//   92     Policy definition, or Policies end                        92; 93
//   93, 94 nothing                                                   95
//   95     Users start, User head (a first user)                     97; else 99
//   96     User head, or Users end                                   97; 99
//   97     Groups start, GroupRef; or User end                       98; 96
//   98     GroupRef; or Groups end, User end                         98; 96
//   99     Groups start, Group head (a first group)                  101; else 103
//   100    Group head, or Groups end                                 101; 103
//   101    Users start, UserRef; or Group end                        102; 100
//   102    UserRef; or Users end, Group end                          102; 100
//   103    nothing                                                   104
//
// An event whose message row is outside the event catalogue has no type, id or text to give
// and is passed over, like an event of another repository.

#include <cstdint>

#include "vdb/tables/ServerTables.h"
#include "xmlexport/CContext.h"
#include "xmlexport/CGeneratorBase.h"

namespace KORVAN::VSX {

class CRootGenerator : public CGeneratorBase {
 public:
  void Generate(CContext& context) override;

 private:
  void WriteEvent(CContext& context);
  void WritePolicySetHead(CContext& context);
  void WritePolicyValue(CContext& context);
  void WritePolicyDefinition(CContext& context);
  void WriteUserHead(CContext& context);

  VDB::TUserRecord m_user;
  std::uint32_t m_groupRef = 0;
  VDB::TEventRecord m_event;
  VDB::TPolicySetRecord m_policySet;
  const VSM::TPolicyTableRow* m_policyRow = nullptr;
  std::int32_t m_policyIndex = 0;
  CContext::TPolicyValue m_policyValue;
};

}  // namespace KORVAN::VSX
