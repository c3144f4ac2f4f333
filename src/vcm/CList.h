#pragma once
// CList<T>: a doubly linked list whose nodes are allocated one by one and freed by the list.

#include <cstdint>

namespace KORVAN {

template <typename T>
class CList {
 public:
  struct Node {
    T value;
    Node* next = nullptr;
    Node* prev = nullptr;
  };

  CList() = default;
  ~CList() { RemoveAll(); }
  CList(const CList&) = delete;
  CList& operator=(const CList&) = delete;

  Node* GetHead() const { return m_head; }
  Node* GetTail() const { return m_tail; }
  std::int32_t GetCount() const { return m_count; }
  bool IsEmpty() const { return m_count == 0; }

  Node* AddTail(const T& value) {
    Node* node = new Node{value, nullptr, m_tail};
    if (m_tail)
      m_tail->next = node;
    else
      m_head = node;
    m_tail = node;
    ++m_count;
    return node;
  }

  Node* Find(const T& value) const {
    for (Node* n = m_head; n; n = n->next)
      if (n->value == value) return n;
    return nullptr;
  }

  // Unlinks and frees a node of this list; null does nothing.
  void RemoveAt(Node* node) {
    if (!node) return;
    if (node->prev)
      node->prev->next = node->next;
    else
      m_head = node->next;
    if (node->next)
      node->next->prev = node->prev;
    else
      m_tail = node->prev;
    delete node;
    --m_count;
  }

  void RemoveAll() {
    Node* n = m_head;
    while (n) {
      Node* next = n->next;
      delete n;
      n = next;
    }
    m_head = m_tail = nullptr;
    m_count = 0;
  }

 private:
  Node* m_head = nullptr;
  Node* m_tail = nullptr;
  std::int32_t m_count = 0;
};

}  // namespace KORVAN
